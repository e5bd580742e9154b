# gnuplot -e "datafile='soak.dat'; outfile='soak.png'" soak.gp
set terminal pngcairo size 1000,500 font ",10"
set output outfile
set title "didir under the soak: server memory and descriptors"
set xlabel "seconds"
set ylabel "resident memory (MiB)"
set y2label "open descriptors / client connections"
set ytics nomirror
set y2tics
set yrange [0:*]
set y2range [0:*]
set key left top
set grid
plot datafile using 1:($2/1024) with lines lw 2 title "server RSS (MiB)", \
     datafile using 1:3 axes x1y2 with lines lw 2 title "server descriptors", \
     datafile using 1:4 axes x1y2 with lines dt 2 title "client connections"
