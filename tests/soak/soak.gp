# gnuplot -e "datafile='soak.dat'; outfile='soak.png'" soak.gp
# The first line of the data is the idle server, the last one the server
# after every connection has ended.
set terminal pngcairo size 1000,700 font ",10"
set output outfile
set multiplot layout 2,1 title "didir under the soak: server memory and descriptors"
set grid
set key right bottom opaque
set xrange [0:*]
set autoscale xfixmax

set ylabel "resident memory (MiB)"
set yrange [0:*]
plot datafile using 1:($2/1024) with linespoints pt 7 ps 0.4 lw 2 title "server RSS"

set xlabel "seconds"
set ylabel "count"
plot datafile using 1:3 with linespoints pt 7 ps 0.4 lw 2 title "server's open descriptors", \
     datafile using 1:4 with lines dt 2 lw 1.5 title "client connections"
unset multiplot
